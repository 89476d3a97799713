// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test driver of the kernel tier: binds QEMU's edu device as an NPU card and
 * gives it the driver's face (the nodes npuN, npuNch0, npuNch1, npuN_mgmt,
 * the npu_mgmt class with busname and fw_version, the three requests and
 * the exclusive-open rule), so that the unmodified tools run on Linux's
 * own PCI subsystem. What the card does is not modelled here: every request
 * goes over /dev/npu_link to the card model running as a daemon in the
 * same guest, and binding and unbinding are told to it, so that an install
 * takes effect when the card comes back after a removal.
 */
#include <linux/cdev.h>
#include <linux/completion.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/idr.h>
#include <linux/kref.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>

#include "npu_link.h"
#include "uapi/npu_ioctl.h"

#define NPU_MAX_CARDS 16
#define NPU_NODES 4

/*
 * Left in the device's Cache Line Size register while bound. A reset of
 * the device (QEMU resets the devices below a bridge when its Secondary Bus
 * Reset bit is set) clears the register; a removal and rescan alone keep it,
 * and Linux does not write it for a driver that does not ask for MWI. So
 * at probe the register tells whether the card was reset since the driver
 * last had it, which is when its firmware boots what an install left.
 */
#define NPU_BOUND_MARK 0x10

static const char *const node_suffix[NPU_NODES] = { "", "ch0", "ch1", "_mgmt" };

struct npu_open;

struct npu_card {
	struct kref ref; /* the bound device, and each open file */
	int devnum;
	bool dead; /* unbound: every request fails with ENODEV */
	char busname[32];
	struct cdev *cdev;
	struct list_head opens[NPU_NODES];
};

struct npu_open {
	struct list_head node;
	struct npu_card *card;
	int kind;
	pid_t tgid;
};

static dev_t npu_devt;
static struct class *npu_class, *npu_mgmt_class;
static DEFINE_IDA(npu_ida);
/* Guards npu_cards, each card's `dead` and its lists of opens. */
static DEFINE_MUTEX(npu_lock);
static struct npu_card *npu_cards[NPU_MAX_CARDS];

/* ---- The link to the card model ------------------------------------------ */

struct npu_req {
	struct list_head node;
	struct npu_link_msg msg;
	struct npu_link_reply reply;
	struct completion done;
	bool answered;
};

static DEFINE_MUTEX(link_lock);
static DECLARE_WAIT_QUEUE_HEAD(link_wq);
static LIST_HEAD(link_pending); /* not read yet */
static LIST_HEAD(link_sent);	/* read, waiting for the answer */
static bool link_open;
static u32 link_next_id;

/*
 * Notifications wait for the daemon even when none runs yet: one started
 * after the cards were bound still learns of them, in order.
 */
/* A message of `kind` about a card: which card, and where it sits. */
static void link_msg_init(struct npu_link_msg *m, u32 kind, const struct npu_card *card)
{
	m->kind = kind;
	m->devnum = card->devnum;
	strscpy(m->busname, card->busname, sizeof(m->busname));
}

static void link_notify(u32 kind, const struct npu_card *card, u32 flags)
{
	struct npu_req *r = kzalloc(sizeof(*r), GFP_KERNEL);

	if (!r) {
		pr_warn("npu_edu: card %d: notification lost\n", card->devnum);
		return;
	}
	link_msg_init(&r->msg, kind, card);
	r->msg.flags = flags;
	mutex_lock(&link_lock);
	list_add_tail(&r->node, &link_pending);
	mutex_unlock(&link_lock);
	wake_up_interruptible(&link_wq);
}

/* Hands a request to the daemon and waits for its answer: 0 or -errno. */
static int link_call(struct npu_req *r)
{
	mutex_lock(&link_lock);
	if (!link_open) {
		mutex_unlock(&link_lock);
		return -EIO;
	}
	r->msg.id = ++link_next_id ? link_next_id : ++link_next_id;
	init_completion(&r->done);
	r->answered = false;
	list_add_tail(&r->node, &link_pending);
	mutex_unlock(&link_lock);
	wake_up_interruptible(&link_wq);

	if (wait_for_completion_killable(&r->done)) {
		mutex_lock(&link_lock);
		if (!r->answered)
			list_del(&r->node);
		mutex_unlock(&link_lock);
		if (!r->answered)
			return -EINTR;
	}
	return -r->reply.error;
}

static int link_dev_open(struct inode *inode, struct file *f)
{
	int err = 0;

	mutex_lock(&link_lock);
	if (link_open)
		err = -EBUSY;
	else
		link_open = true;
	mutex_unlock(&link_lock);
	return err;
}

/* The daemon is gone: whoever waits for it gets EIO. */
static int link_dev_release(struct inode *inode, struct file *f)
{
	struct npu_req *r, *tmp;
	LIST_HEAD(orphans);

	mutex_lock(&link_lock);
	link_open = false;
	list_for_each_entry_safe(r, tmp, &link_pending, node)
		if (r->msg.id)
			list_move_tail(&r->node, &orphans);
	list_splice_tail_init(&link_sent, &orphans);
	list_for_each_entry_safe(r, tmp, &orphans, node) {
		list_del(&r->node);
		r->reply.error = EIO;
		r->answered = true;
		complete(&r->done);
	}
	mutex_unlock(&link_lock);
	return 0;
}

static ssize_t link_dev_read(struct file *f, char __user *buf, size_t count, loff_t *pos)
{
	struct npu_req *r;
	int err;

	if (count < sizeof(r->msg))
		return -EINVAL;
	for (;;) {
		err = wait_event_interruptible(link_wq, !list_empty(&link_pending));
		if (err)
			return err;
		mutex_lock(&link_lock);
		r = list_first_entry_or_null(&link_pending, struct npu_req, node);
		if (r)
			break;
		mutex_unlock(&link_lock);
	}
	if (copy_to_user(buf, &r->msg, sizeof(r->msg))) {
		mutex_unlock(&link_lock);
		return -EFAULT;
	}
	list_del(&r->node);
	if (r->msg.id)
		list_add_tail(&r->node, &link_sent);
	else
		kfree(r);
	mutex_unlock(&link_lock);
	return sizeof(r->msg);
}

static ssize_t link_dev_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
	struct npu_link_reply reply;
	struct npu_req *r;

	if (count != sizeof(reply))
		return -EINVAL;
	if (copy_from_user(&reply, buf, sizeof(reply)))
		return -EFAULT;
	reply.text[sizeof(reply.text) - 1] = 0;
	mutex_lock(&link_lock);
	list_for_each_entry(r, &link_sent, node) {
		if (r->msg.id != reply.id)
			continue;
		list_del(&r->node);
		r->reply = reply;
		r->answered = true;
		complete(&r->done);
		break;
	}
	mutex_unlock(&link_lock);
	/* An answer nobody waits for any more (the caller was killed) is dropped. */
	return count;
}

static const struct file_operations link_fops = {
	.owner = THIS_MODULE,
	.open = link_dev_open,
	.release = link_dev_release,
	.read = link_dev_read,
	.write = link_dev_write,
	.llseek = noop_llseek,
};

static struct miscdevice link_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = NPU_LINK_DEVICE,
	.fops = &link_fops,
	.mode = 0600,
};

/* ---- The card's nodes ----------------------------------------------------- */

static void npu_card_free(struct kref *ref)
{
	kfree(container_of(ref, struct npu_card, ref));
}

/* Whether a process other than `tgid` has the node open. */
static bool npu_held_by_others(struct npu_card *card, int kind, pid_t tgid)
{
	struct npu_open *o;

	list_for_each_entry(o, &card->opens[kind], node)
		if (o->tgid != tgid)
			return true;
	return false;
}

static int npu_open(struct inode *inode, struct file *f)
{
	unsigned int minor = iminor(inode);
	int kind = minor % NPU_NODES;
	struct npu_card *card;
	struct npu_open *o = kzalloc(sizeof(*o), GFP_KERNEL);

	if (!o)
		return -ENOMEM;
	mutex_lock(&npu_lock);
	card = npu_cards[minor / NPU_NODES];
	if (!card || card->dead) {
		mutex_unlock(&npu_lock);
		kfree(o);
		return -ENODEV;
	}
	/* An exclusive open is refused while another process holds the node. */
	if ((f->f_flags & O_EXCL) && npu_held_by_others(card, kind, current->tgid)) {
		mutex_unlock(&npu_lock);
		kfree(o);
		return -EBUSY;
	}
	kref_get(&card->ref);
	o->card = card;
	o->kind = kind;
	o->tgid = current->tgid;
	list_add_tail(&o->node, &card->opens[kind]);
	mutex_unlock(&npu_lock);
	f->private_data = o;
	return nonseekable_open(inode, f);
}

static int npu_release(struct inode *inode, struct file *f)
{
	struct npu_open *o = f->private_data;

	mutex_lock(&npu_lock);
	list_del(&o->node);
	mutex_unlock(&npu_lock);
	kref_put(&o->card->ref, npu_card_free);
	kfree(o);
	return 0;
}

static long npu_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	struct npu_open *o = f->private_data;
	struct npu_req r = {};
	int want;
	bool dead;

	if (cmd == PDMA_TO_DEVICE)
		want = NPU_NODE_CH0;
	else if (cmd == PDMA_FROM_DEVICE)
		want = NPU_NODE_CH1;
	else if (cmd == NPU_ADMIN_CMD)
		want = NPU_NODE_MGMT;
	else
		return -ENOTTY;
	mutex_lock(&npu_lock);
	dead = o->card->dead;
	mutex_unlock(&npu_lock);
	/* A descriptor of an unbound card stays dead, also after a rescan. */
	if (dead)
		return -ENODEV;
	if (o->kind != want)
		return -EINVAL;
	link_msg_init(&r.msg, NPU_LINK_IOCTL, o->card);
	r.msg.node = o->kind;
	r.msg.pid = task_pid_nr(current);
	r.msg.request = cmd;
	r.msg.arg = arg;
	return link_call(&r);
}

static const struct file_operations npu_fops = {
	.owner = THIS_MODULE,
	.open = npu_open,
	.release = npu_release,
	.unlocked_ioctl = npu_ioctl,
};

/* ---- The npu_mgmt class's attributes --------------------------------------- */

static ssize_t busname_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct npu_card *card = dev_get_drvdata(dev);

	return sysfs_emit(buf, "%s\n", card->busname);
}
static DEVICE_ATTR_RO(busname);

static ssize_t fw_version_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct npu_card *card = dev_get_drvdata(dev);
	struct npu_req r = {};
	int err;

	link_msg_init(&r.msg, NPU_LINK_FW_VERSION, card);
	err = link_call(&r);
	if (err)
		return err;
	return sysfs_emit(buf, "%s\n", r.reply.text);
}
static DEVICE_ATTR_RO(fw_version);

static struct attribute *npu_mgmt_attrs[] = {
	&dev_attr_busname.attr,
	&dev_attr_fw_version.attr,
	NULL,
};
ATTRIBUTE_GROUPS(npu_mgmt);

/* ---- Binding ---------------------------------------------------------------- */

static void npu_destroy_nodes(struct npu_card *card, int made)
{
	while (made-- > 0)
		device_destroy(made == NPU_NODE_MGMT ? npu_mgmt_class : npu_class,
			       MKDEV(MAJOR(npu_devt), card->devnum * NPU_NODES + made));
}

/*
 * Unbinds a card of which `nodes` nodes were made: marked dead, its nodes
 * and character devices gone, the daemon told, its number freed, and the
 * probe's reference dropped. Open descriptors keep the card (dead) until
 * they are closed.
 */
static void npu_teardown(struct npu_card *card, int nodes)
{
	mutex_lock(&npu_lock);
	card->dead = true;
	npu_cards[card->devnum] = NULL;
	mutex_unlock(&npu_lock);
	npu_destroy_nodes(card, nodes);
	if (card->cdev)
		cdev_del(card->cdev);
	link_notify(NPU_LINK_REMOVE, card, 0);
	/* The number is free again only once its nodes are gone. */
	mutex_lock(&npu_lock);
	ida_free(&npu_ida, card->devnum);
	mutex_unlock(&npu_lock);
	kref_put(&card->ref, npu_card_free);
}

static int npu_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct npu_card *card = kzalloc(sizeof(*card), GFP_KERNEL);
	int devnum, k, made, err;
	u8 mark = 0;

	if (!card)
		return -ENOMEM;
	kref_init(&card->ref);
	for (k = 0; k < NPU_NODES; k++)
		INIT_LIST_HEAD(&card->opens[k]);
	strscpy(card->busname, pci_name(pdev), sizeof(card->busname));

	mutex_lock(&npu_lock);
	devnum = ida_alloc_max(&npu_ida, NPU_MAX_CARDS - 1, GFP_KERNEL);
	if (devnum >= 0) {
		card->devnum = devnum;
		npu_cards[devnum] = card;
	}
	mutex_unlock(&npu_lock);
	if (devnum < 0) {
		kfree(card);
		return devnum;
	}

	pci_read_config_byte(pdev, PCI_CACHE_LINE_SIZE, &mark);
	pci_write_config_byte(pdev, PCI_CACHE_LINE_SIZE, NPU_BOUND_MARK);
	/* Told before the nodes exist, so that no request overtakes it. */
	link_notify(NPU_LINK_PROBE, card, mark == NPU_BOUND_MARK ? 0 : NPU_LINK_WAS_RESET);

	made = 0;
	err = -ENOMEM;
	card->cdev = cdev_alloc();
	if (!card->cdev)
		goto fail;
	card->cdev->owner = THIS_MODULE;
	card->cdev->ops = &npu_fops;
	err = cdev_add(card->cdev, MKDEV(MAJOR(npu_devt), devnum * NPU_NODES), NPU_NODES);
	if (err) {
		kobject_put(&card->cdev->kobj);
		card->cdev = NULL;
		goto fail;
	}
	for (k = 0; k < NPU_NODES; k++) {
		dev_t devt = MKDEV(MAJOR(npu_devt), devnum * NPU_NODES + k);
		struct device *d;

		if (k == NPU_NODE_MGMT)
			d = device_create_with_groups(npu_mgmt_class, &pdev->dev, devt, card,
						      npu_mgmt_groups, "npu%d%s", devnum,
						      node_suffix[k]);
		else
			d = device_create(npu_class, &pdev->dev, devt, card, "npu%d%s", devnum,
					  node_suffix[k]);
		if (IS_ERR(d)) {
			err = PTR_ERR(d);
			goto fail;
		}
		made = k + 1;
	}
	pci_set_drvdata(pdev, card);
	dev_info(&pdev->dev, "card npu%d\n", devnum);
	return 0;

fail:
	npu_teardown(card, made);
	return err;
}

static void npu_remove(struct pci_dev *pdev)
{
	struct npu_card *card = pci_get_drvdata(pdev);

	dev_info(&pdev->dev, "card npu%d removed\n", card->devnum);
	npu_teardown(card, NPU_NODES);
}

static const struct pci_device_id npu_ids[] = { { PCI_DEVICE(0x1234, 0x11e8) }, /* QEMU's edu */
						{} };
MODULE_DEVICE_TABLE(pci, npu_ids);

static struct pci_driver npu_driver = {
	.name = "npu_edu",
	.id_table = npu_ids,
	.probe = npu_probe,
	.remove = npu_remove,
};

static struct class *npu_class_create(const char *name)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	return class_create(name);
#else
	return class_create(THIS_MODULE, name);
#endif
}

static int __init npu_init(void)
{
	int err = alloc_chrdev_region(&npu_devt, 0, NPU_MAX_CARDS * NPU_NODES, "npu");

	if (err)
		return err;
	npu_class = npu_class_create("npu");
	if (IS_ERR(npu_class)) {
		err = PTR_ERR(npu_class);
		goto no_class;
	}
	npu_mgmt_class = npu_class_create("npu_mgmt");
	if (IS_ERR(npu_mgmt_class)) {
		err = PTR_ERR(npu_mgmt_class);
		goto no_mgmt_class;
	}
	err = misc_register(&link_dev);
	if (err)
		goto no_link;
	err = pci_register_driver(&npu_driver);
	if (err)
		goto no_driver;
	return 0;

no_driver:
	misc_deregister(&link_dev);
no_link:
	class_destroy(npu_mgmt_class);
no_mgmt_class:
	class_destroy(npu_class);
no_class:
	unregister_chrdev_region(npu_devt, NPU_MAX_CARDS * NPU_NODES);
	return err;
}

static void __exit npu_exit(void)
{
	struct npu_req *r, *tmp;

	pci_unregister_driver(&npu_driver);
	misc_deregister(&link_dev);
	list_for_each_entry_safe(r, tmp, &link_pending, node) {
		list_del(&r->node);
		kfree(r);
	}
	class_destroy(npu_mgmt_class);
	class_destroy(npu_class);
	unregister_chrdev_region(npu_devt, NPU_MAX_CARDS * NPU_NODES);
}

module_init(npu_init);
module_exit(npu_exit);

MODULE_DESCRIPTION("NPU card test driver on QEMU's edu device");
MODULE_LICENSE("GPL");
